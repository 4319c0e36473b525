// Real reads for tests: loads the gzip FASTQ subsets under tests/data.
#pragma once

#include <string>
#include <vector>

namespace zelk::test {

struct FastqRead {
    std::string name;  // without the leading '@'
    std::string sequence;
    std::string quality;
};

// Absolute path of a file under tests/data.
std::string data_path(const std::string& file);

// Reads a plain or gzip FASTQ file (four-line records). Aborts the test
// program with a message when the file cannot be read: fixtures are not optional.
std::vector<FastqRead> load_fastq(const std::string& path, size_t max_records = SIZE_MAX);

// Shorthands for the committed subsets.
inline std::vector<FastqRead> illumina_reads(size_t n = SIZE_MAX) { return load_fastq(data_path("illumina_2k.fq.gz"), n); }
inline std::vector<FastqRead> hiseq_reads(size_t n = SIZE_MAX) { return load_fastq(data_path("hiseq2500_1k.fq.gz"), n); }
inline std::vector<FastqRead> nanopore_reads(size_t n = SIZE_MAX) { return load_fastq(data_path("nanopore_300.fq.gz"), n); }

}  // namespace zelk::test
