#!/usr/bin/env bash
# Lists, over the built programs, plugins and libraries, the modules that define the
# report grid, the recordset and the registry store, and fails when any of them (or any
# other function or data of the project's namespace) is defined in more than one
# module: each class has one copy per process. Weak definitions (inline functions,
# template instances) may be repeated and are not counted.
set -euo pipefail
build="${1:?usage: one_definition.sh BUILD_DIR}"
cd "$build"

modules=()
for f in bin/* bin/plugins/*.so lib/*.so; do
  [ -f "$f" ] && head -c 4 "$f" | grep -q $'\x7fELF' && modules+=("$f")
done
[ "${#modules[@]}" -gt 0 ] || { echo "no modules found under $build"; exit 1; }

# "symbol module" for the definitions of the kv namespace that make a class or a state
# of its own: global functions, and data (virtual tables, type information, meta-objects,
# static members, statics of functions) local symbols included, as a hidden copy is a
# copy. Hidden inline functions become local code in each module that uses them and are
# not counted.
defs="$(mktemp)"
trap 'rm -f "$defs"' EXIT
for m in "${modules[@]}"; do
  nm --defined-only -P "$m" 2>/dev/null |
    awk -v m="$m" '$1 !~ /_GLOBAL__N_/ &&
      (($2 == "T" && $1 ~ /^_ZNK?2kv/) ||
       ($2 ~ /^[DdBbRr]$/ && $1 ~ /^_Z(TV|TI|TS|GVZ|Z)?NK?2kv/)) {print $1, m}'
done | sort -u > "$defs"

# The same as "demangled-symbol<TAB>module".
named="$(awk '{print $1}' "$defs" | c++filt | paste - <(awk '{print $2}' "$defs"))"

status=0
# The three classes named: where each is defined (there must be exactly one module).
for cls in 'kv::widgets::ReportGrid' 'kv::ado::Recordset' 'kv::reg::Store'; do
  where="$(grep -F -- "$cls::" <<<"$named" | cut -f2 | sort -u | tr '\n' ' ')"
  count="$(wc -w <<<"$where")"
  echo "$cls: defined in $count module(s): $where"
  [ "$count" -eq 1 ] || status=1
done

# Any definition of the namespace in more than one module.
dups="$(awk '{n[$1]++; w[$1]=w[$1] " " $2} END {for (s in n) if (n[s] > 1) print s w[s]}' "$defs" | sort)"
if [ -n "$dups" ]; then
  echo "Defined in more than one module:"
  awk '{print $1}' <<<"$dups" | c++filt | paste -d'|' - <(cut -d' ' -f2- <<<"$dups") | sed 's/|/  in: /' | head -50 || true
  echo "($(wc -l <<<"$dups") symbols)"
  status=1
fi
exit "$status"
