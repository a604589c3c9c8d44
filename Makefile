# Quick start: `make` builds the release programs into build/,
# `make check` builds the sanitized debug tree and runs every test,
# `make install` installs the release build under PREFIX (staged under
# DESTDIR when given).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all check clean install
all:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$(PREFIX)"
	cmake --build build -j $(JOBS)

install: all
	DESTDIR="$(DESTDIR)" cmake --install build

check:
	cmake -S . -B build-check -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_TESTS=ON
	cmake --build build-check -j $(JOBS)
	cd build-check && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-check

# ---------------------------------------------------------------- fuzz
# `make fuzz` builds the libFuzzer targets into build-fuzz/ with clang, in a
# CMake tree of its own (ORVANE_FUZZ): they need -fsanitize=fuzzer, which the
# normal build does not use. Seeds: tests/fuzz/make_seeds.sh DIR.
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
FUZZ_DIR ?= build-fuzz

.PHONY: fuzz fuzz-clean
fuzz:
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=$(FUZZ_CC) \
		-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz-clean:
	rm -rf $(FUZZ_DIR)
