# Zelvo's developer entry points. `make demo` and `make test` set everything
# up from a fresh Debian 12 machine (as root): system packages, the build,
# the installed package.

R ?= R
RSCRIPT ?= Rscript
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
NATIVE_BUILD = build/native
# Real protein data sets, beside the repository.
export ZELVO_REALDATA ?= $(abspath $(CURDIR)/../shared/realdata)

.PHONY: deps install demo test test-native test-native-paths test-r document check bench bench-run check-memory format clean

deps:
	sh tools/install-deps.sh

install: deps
	ZELVO_VIGNETTES=1 sh tools/dev-install.sh

demo: install
	$(RSCRIPT) inst/scripts/demo.R

test: install test-native test-native-paths test-r check-robust check

test-native: deps
	cmake -S tests/native -B $(NATIVE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(NATIVE_BUILD) -j$(JOBS)
	cd $(NATIVE_BUILD) && ctest --output-on-failure

# The native suite built without the wider instruction-set paths of the
# kernels, as on processors that lack them: without AVX-512, and without
# AVX2 (which leaves the plain path alone).
test-native-paths: deps
	for p in AVX512 AVX2; do \
	  cmake -S tests/native -B $(NATIVE_BUILD)-no-$$p -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS=-DZELVO_DISABLE_$${p}_PATH > /dev/null && \
	  cmake --build $(NATIVE_BUILD)-no-$$p -j$(JOBS) && \
	  (cd $(NATIVE_BUILD)-no-$$p && ctest --output-on-failure) || exit 1; \
	done

test-r: install
	$(RSCRIPT) tests/run-tests.R

# roxygen reads the R sources and the data sets without building the
# package, so nothing is compiled inside the working tree.
document:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = function(path) { env <- roxygen2::load_source(path); for (f in list.files(file.path(path, "data"), pattern = "[.]rda$$", full.names = TRUE)) load(f, envir = env); env })'

# R CMD check of the built tarball, in CHECK_DIR. No LaTeX on the machine, so
# no PDF manual. Fails on an ERROR or a WARNING; NOTEs are listed.
CHECK_DIR ?= build/check
check: deps
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && MAKEFLAGS=-j$(JOBS) $(R) CMD build $(CURDIR)
	cd $(CHECK_DIR) && MAKEFLAGS=-j$(JOBS) $(R) CMD check --no-manual Zelvo_*.tar.gz
	@! grep -E '^\* .*(ERROR|WARNING)$$' $(CHECK_DIR)/Zelvo.Rcheck/00check.log
	@grep -E '^\* .*NOTE$$' $(CHECK_DIR)/Zelvo.Rcheck/00check.log || echo "no NOTEs"

# Benchmarks (never timed tests): the native kernel benchmarks, built with
# R's own compiler flags, then the estimators, distance matrices and fits
# through the installed package. Each writes bench/results/<name>.md with
# the machine it ran on (bench/report.R; bench/record.R keeps what a script
# that only prints printed), and the last step puts them all into
# bench/README.md. bench-run skips the install.
# The tree benchmark needs INDELible, MAFFT and FastTree, which the package
# does not: bench installs them (tools/install-deps.sh bench).
BENCH_BUILD = build/bench

bench: install
	sh tools/install-deps.sh bench
	$(MAKE) bench-run

bench-run:
	cmake -S bench/native -B $(BENCH_BUILD) > /dev/null
	cmake --build $(BENCH_BUILD) -j$(JOBS)
	$(RSCRIPT) bench/run-bench.R $(BENCH_BUILD)/zelvo_bench
	$(RSCRIPT) bench/kernel_paths.R $(BENCH_BUILD)/zelvo_bench_paths
	$(RSCRIPT) bench/record.R evaluator $(BENCH_BUILD)/zelvo_bench_evaluator --benchmark_min_time=0.5
	$(RSCRIPT) bench/backward_passes.R $(BENCH_BUILD)/zelvo_bench_evaluator
	$(RSCRIPT) bench/distances.R
	$(RSCRIPT) bench/record.R pam_power sh bench/pam_power/run.sh build/bench-pam
	$(RSCRIPT) bench/record.R joint_fits Rscript bench/joint_fits.R
	$(RSCRIPT) bench/search_safeguards.R
	$(RSCRIPT) bench/record.R distance_fits Rscript bench/distance_fits.R
	$(RSCRIPT) bench/coverage.R
	$(RSCRIPT) bench/shared_ancestry.R
	$(RSCRIPT) bench/record.R alignment_accuracy Rscript bench/alignment_accuracy.R
	$(RSCRIPT) bench/record.R shared Rscript bench/shared.R
	$(RSCRIPT) bench/record.R rate_variation Rscript bench/rate_variation.R
	$(RSCRIPT) bench/record.R stop_latency Rscript bench/stop_latency.R
	$(RSCRIPT) bench/trees.R
	$(RSCRIPT) bench/families.R
	$(RSCRIPT) bench/assemble-readme.R

# Memcheck over the R tests that reach every native routine (bad-input calls
# each TKF routine, distances the pairwise one), their error paths and an
# interrupt (the long estimation tests skip themselves under
# ZELVO_MEMORY_CHECK). Valgrind's records go to build/valgrind.log, the test
# run to build/valgrind-tests.log; the verdict fails on memcheck errors,
# blocks lost through Zelvo or failed tests.
MEMORY_TESTS ?= bad-input|pam|tkf91|distances
VALGRIND = valgrind --leak-check=full --num-callers=40 --errors-for-leak-kinds=none \
  --suppressions=tools/valgrind.supp --log-file=build/valgrind.log
check-memory: install
	mkdir -p build
	-ZELVO_MEMORY_CHECK=1 ZELVO_TEST_FILTER='$(MEMORY_TESTS)' \
	  $(R) -d "$(VALGRIND)" --vanilla -f tests/run-tests.R > build/valgrind-tests.log 2>&1
	sh tools/valgrind-verdict.sh build/valgrind.log build/valgrind-tests.log

# Robustness: the bad-input sweep (every native routine with malformed
# arguments, each call in its own R process; part of `make test`), the
# sanitizer builds (native tests, R tests and the sweep under ASan+UBSan,
# in build/asan), the fuzz target for FUZZ_SECONDS, and the soak (memory
# over 101,000 calls in one session).
.PHONY: check-robust check-asan check-fuzz check-soak check-cluster
FUZZ_SECONDS ?= 60

check-robust: install
	$(RSCRIPT) tests/robustness/sweep.R

check-asan: deps
	sh tools/check-asan.sh build/asan

check-fuzz: deps
	sh tests/fuzz/run-fuzz.sh $(FUZZ_SECONDS) build/fuzz

check-soak: install
	$(RSCRIPT) tests/robustness/soak.R

# A SLURM of one node on this machine (as root): MUNGE, slurmctld and slurmd
# on localhost, configured by tools/slurm/slurm.conf.in, all in build/cluster;
# a distance matrix submitted through inst/batchtools/slurm.tmpl must equal
# the threaded one. Every daemon it started is stopped when it ends. Not
# part of `make test`.
check-cluster:
	sh tools/slurm/check-cluster.sh build/cluster

format:
	clang-format -i src/*.h src/*/*.h src/*/*.cpp tests/native/*.cpp tests/native/*.h

clean:
	rm -rf build src/*.o src/*/*.o src/*.so
