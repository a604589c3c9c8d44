# Quick start: `make` builds the release programs into build/,
# `make check` builds the sanitized debug tree and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all check clean
all:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF
	cmake --build build -j $(JOBS)

check:
	cmake -S . -B build-check -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_TESTS=ON
	cmake --build build-check -j $(JOBS)
	cd build-check && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-check
