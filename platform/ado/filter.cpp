// Filter grammar parser (implementation follows).
#include "ado/filter.h"
