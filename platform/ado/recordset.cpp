// Recordset (implementation follows).
#include "ado/recordset.h"
