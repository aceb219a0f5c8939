# Sourced by the script tests of this folder: $t, a scratch folder removed when the test
# ends; fail MESSAGE, a failed case; finish NAME, the verdict and the test's status.
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1: all cases passed"
}
