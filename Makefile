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

# ---------------------------------------------------------------- fuzz
# `make fuzz` builds the libFuzzer targets into build-fuzz/ with clang,
# apart from the CMake trees: they need -fsanitize=fuzzer, which the normal
# build does not use. The library sources are the ones orvane/CMakeLists.txt
# lists. Seeds: tests/fuzz/make_seeds.sh DIR.
FUZZ_CXX ?= clang++
FUZZ_DIR ?= build-fuzz
FUZZ_SAN := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
FUZZ_CXXFLAGS ?= -std=c++20 -g -O1 -Wall -Wextra -D_FILE_OFFSET_BITS=64 -D_GNU_SOURCE -Iorvane \
	$(shell pkg-config --cflags libxml-2.0 2>/dev/null || echo -I/usr/include/libxml2)
FUZZ_LIBS := -lz -lbz2 -llzma -lxml2 -lcrypto
FUZZ_LIB_SRCS := $(addprefix orvane/,$(shell sed -n 's/^ *\([a-z_0-9]*\.cpp\) *$$/\1/p' orvane/CMakeLists.txt))
FUZZ_LIB_OBJS := $(patsubst orvane/%.cpp,$(FUZZ_DIR)/obj/%.o,$(FUZZ_LIB_SRCS))
FUZZ_FILTERS := gzip bzip2 xz lzma compress uu rpm
FUZZ_FORMATS := zip iso9660 ar mtree xar cpio tar
FUZZ_TARGETS := $(FUZZ_DIR)/fuzz_read_all $(FUZZ_DIR)/fuzz_read_chunked $(FUZZ_DIR)/fuzz_tar_header \
	$(addprefix $(FUZZ_DIR)/fuzz_filter_,$(FUZZ_FILTERS)) $(addprefix $(FUZZ_DIR)/fuzz_format_,$(FUZZ_FORMATS))

.PHONY: fuzz fuzz-clean
fuzz: $(FUZZ_TARGETS)

$(FUZZ_DIR)/obj/%.o: orvane/%.cpp $(wildcard orvane/*.h)
	@mkdir -p $(@D)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) $(FUZZ_SAN) -fsanitize=fuzzer-no-link -c $< -o $@

$(FUZZ_DIR)/liborvane_fuzz.a: $(FUZZ_LIB_OBJS)
	rm -f $@
	ar rcs $@ $^

$(FUZZ_DIR)/fuzz_read_all $(FUZZ_DIR)/fuzz_read_chunked $(FUZZ_DIR)/fuzz_tar_header: $(FUZZ_DIR)/%: tests/fuzz/%.cpp tests/fuzz/fuzz_entry_walk.h tests/fuzz/fuzz_chunk_client.h $(FUZZ_DIR)/liborvane_fuzz.a
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) $(FUZZ_SAN) -fsanitize=fuzzer $< $(FUZZ_DIR)/liborvane_fuzz.a $(FUZZ_LIBS) -o $@

$(FUZZ_DIR)/fuzz_filter_%: tests/fuzz/fuzz_read_filter.cpp $(FUZZ_DIR)/liborvane_fuzz.a
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) $(FUZZ_SAN) -fsanitize=fuzzer \
		-DFUZZ_FILTER_SUPPORT=archive_read_support_compression_$* \
		$< $(FUZZ_DIR)/liborvane_fuzz.a $(FUZZ_LIBS) -o $@

$(FUZZ_DIR)/fuzz_format_%: tests/fuzz/fuzz_read_format.cpp tests/fuzz/fuzz_entry_walk.h tests/fuzz/fuzz_chunk_client.h $(FUZZ_DIR)/liborvane_fuzz.a
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) $(FUZZ_SAN) -fsanitize=fuzzer \
		-DFUZZ_FORMAT_SUPPORT=archive_read_support_format_$* \
		$< $(FUZZ_DIR)/liborvane_fuzz.a $(FUZZ_LIBS) -o $@

fuzz-clean:
	rm -rf $(FUZZ_DIR)
