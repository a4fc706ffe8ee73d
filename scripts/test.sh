#!/usr/bin/env bash
# Builds quarn and runs every test: the engine suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, every fuzz target briefly on its seed corpus (both from one clang
# build), the engine tests that run threads under ThreadSanitizer, then the release wheels
# (scripts/wheel.sh) and the Python suite against each wheel installed in a fresh virtual
# environment, for 3.11 and for the newest Python found here. A phase's heading says how many
# seconds the command had run when it began.
#   scripts/test.sh --quick   only the engine suite built without sanitizers and the Python suite
#                             against the module built in place (build/test) for $PYTHON (default
#                             python3): no sanitizers, no fuzzing, no wheels
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
if $quick; then
  bash scripts/setup.sh
else
  bash scripts/setup.sh --system
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
jobs=$(nproc)

phase() {
  echo "== [${SECONDS} s] $1"
}

# BUILD_DIR [CMAKE_ARGS...]: configures and builds. Every test file is built (with ThreadSanitizer,
# every marked one), whatever an earlier configure of the directory chose.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DQUARN_WERROR=ON -DQUARN_TEST_SOURCES= "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The engine suite runs as a few processes per core (scripts/gtest_shards.py), each failed test
# named with its output.
run_engine_tests() {
  python3 scripts/gtest_shards.py --jobs "$jobs" --label "$1" "$2/core/tests/quarn_core_tests"
}

if $quick; then
  py=$(command -v "${PYTHON:-python3}")
  # Line tables are enough for a backtrace.
  phase "engine build (build/test) and the module for $py"
  build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_BUILD_PYTHON=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DPython_EXECUTABLE=$py"
  phase "engine tests"
  run_engine_tests engine build/test
  phase "Python tests against build/test/python"
  PYTHONPATH=$PWD/build/test/python "$py" -m pytest -q python/tests
  exit 0
fi

phase "formatting"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

# The checks run as two pipelines side by side, so that one's idle stretches (a long test, links,
# downloads, auditwheel) are the other's working time. Each writes a log of its own, printed as
# soon as it fails or, when both pass, at the end.

# One build with AddressSanitizer and UndefinedBehaviorSanitizer for the engine suite and the fuzz
# targets, so that the engine is compiled once for both (with clang, which libFuzzer needs); line
# tables are all a sanitizer's report needs. Its run is also the suite's one run of every test:
# with assertions on, which the release build of --quick compiles out.
sanitized() {
  phase "engine tests and fuzz targets, built with ASan and UBSan"
  build build/sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUARN_SANITIZE=ON -DQUARN_FUZZ=ON -DQUARN_BUILD_PYTHON=OFF \
    -DQUARN_UNITY_BUILD=ON
  phase "engine tests under ASan and UBSan"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_engine_tests asan build/sanitize
  phase "fuzz targets (brief)"
  FUZZ_BUILD=build/sanitize bash scripts/fuzz.sh 8
}

# The installed module must be the wheel's, with the wheel's own RE2, ISA-L and utf8proc: none
# from the system, and no stray build from the source tree (pytest puts python/tests first on
# sys.path; PYTHONSAFEPATH keeps the working directory off it, in the test's children too).
check_installed='
import os, re, sys, sysconfig
sys.path.insert(0, "python/tests")
import quarn
site = os.path.realpath(sysconfig.get_paths()["platlib"])
module = os.path.realpath(quarn.__file__)
assert module.startswith(site + os.sep), f"quarn imported from {module}, not from {site}"
mapped = {}
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split(None, 5)
        path = fields[5].strip() if len(fields) == 6 else ""
        found = re.match(r"lib(re2|isal|utf8proc)[-.]", os.path.basename(path))
        if found:
            mapped.setdefault(found.group(1), set()).add(os.path.realpath(path))
for lib in ("re2", "isal", "utf8proc"):
    paths = mapped.get(lib, set())
    assert paths, f"lib{lib} is not loaded"
    for path in paths:
        assert path.startswith(os.path.join(site, "quarn.libs") + os.sep), f"lib{lib} from {path}"
print(f"quarn {quarn.__version__} from {module}; " + ", ".join(
    os.path.basename(p) for lib in sorted(mapped) for p in sorted(mapped[lib])))
'
passes=()
while read -r version py; do
  [ "$version" = 3.11 ] && passes+=("$version $py")
  newest="$version $py"
done < <(bash scripts/pythons.sh)
[ "${passes[*]:-}" = "$newest" ] || passes+=("$newest")
# Each pass runs the suite on one processor, so the passes run side by side, each into a log of
# its own that is printed when it is done.
python_pass() {
  local version=$1 py=$2 venv=build/venv/$1
  "$py" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-index \
    --find-links build/wheelhouse quarn
  PYTHONSAFEPATH=1 "$venv/bin/python" -c "$check_installed"
  PYTHONSAFEPATH=1 "$venv/bin/python" -m pytest -q python/tests
}
# Only the test files marked as starting threads are built here (core/tests/CMakeLists.txt).
# NDEBUG stays unset, so that GCC also compiles the engine's debug-only checks with -Werror. Then
# the release wheels, and the Python suite against each.
released() {
  phase "engine tests that run threads, built with TSan"
  build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TSAN=ON -DQUARN_BUILD_PYTHON=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DQUARN_UNITY_BUILD=ON
  phase "engine tests that run threads, under TSan"
  TSAN_OPTIONS=halt_on_error=1 run_engine_tests tsan build/tsan

  phase "release wheels"
  bash scripts/wheel.sh

  phase "Python tests against the installed wheels"
  mkdir -p build/venv
  local pids=() failed=0 i version py
  for p in "${passes[@]}"; do
    read -r version py <<<"$p"
    python_pass "$version" "$py" >"build/venv/$version.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!passes[@]}"; do
    read -r version _ <<<"${passes[$i]}"
    wait "${pids[$i]}" || failed=1
    echo "== Python $version tests against the installed wheel"
    cat "build/venv/$version.log"
  done
  return $failed
}

# NAME: runs the pipeline NAME into its log (in a process of its own, where set -e holds), and
# prints that log at once if it fails.
pipeline() {
  local status=0
  "$1" >"build/logs/$1.log" 2>&1 &
  wait $! || status=$?
  if [ $status -ne 0 ]; then
    echo "== [${SECONDS} s] $1 checks FAILED"
    cat "build/logs/$1.log"
  fi
  return $status
}
mkdir -p build/logs
pipelines=(sanitized released)
pids=()
for p in "${pipelines[@]}"; do
  echo "== [${SECONDS} s] $p checks started (build/logs/$p.log)"
  pipeline "$p" &
  pids+=($!)
done
failed=0
for i in "${!pipelines[@]}"; do
  wait "${pids[$i]}" || failed=1
done
[ $failed -eq 0 ] || exit 1
for p in "${pipelines[@]}"; do
  echo "== $p checks"
  cat "build/logs/$p.log"
done
phase "done"
