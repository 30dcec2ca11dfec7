# shellcheck shell=bash
# Sourced by the test scripts (with $here set to the source tree): when no PostgreSQL
# test cluster is named (KV_PG_TEST_HOST), starts a throwaway one and stops it when
# the sourcing shell exits, also on failure; without one the database server tests
# report themselves skipped. KV_NO_PG_TEST_CLUSTER=1 runs the tests without one.
# The cluster ends with the shell however the shell ends: pg_ctl starts the server in a
# session of its own, which a signal to the shell's process group (SIGKILL too) does not
# reach, so a keeper in a session of its own stops it and removes its folder once the
# shell has gone (the exit trap does so first where the shell ends by itself).
: "${here:?pgtestenv.sh is sourced with here set to the source tree}"
if [ -n "${KV_NO_PG_TEST_CLUSTER:-}" ]; then
  unset KV_PG_TEST_HOST KV_PG_TEST_PORT KV_PG_TEST_USER
  echo "No PostgreSQL test cluster (KV_NO_PG_TEST_CLUSTER): the database server tests are skipped."
elif [ -z "${KV_PG_TEST_HOST:-}" ]; then
  pgdir="$(mktemp -d /tmp/kvpg.XXXXXX)"
  read -r kv_pg_stat </proc/$$/stat
  read -r -a kv_pg_stat <<<"${kv_pg_stat##*) }"
  setsid bash "$here/scripts/pgcluster.sh" keep "$pgdir" "$$" "${kv_pg_stat[19]}" </dev/null >/dev/null &
  trap 'bash "$here/scripts/pgcluster.sh" stop "$pgdir"' EXIT
  if env="$(bash "$here/scripts/pgcluster.sh" start "$pgdir")"; then eval "$env"
  else echo "No PostgreSQL test cluster: the database server tests are skipped."; fi
fi
