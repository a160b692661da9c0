// Runs a fuzz target's LLVMFuzzerTestOneInput once on every file of the given
// directories (seed corpus, past crashes), in name order, so the normal and
// sanitizer builds replay them without libFuzzer. A missing directory is
// skipped; finding no input at all fails, as a misnamed corpus would.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_directory(argv[i], ec)) continue;
    for (const auto& e : fs::directory_iterator(argv[i]))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  if (files.empty()) {
    std::fprintf(stderr, "no input found\n");
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    // A buffer of exactly the input's size, as libFuzzer gives: the sanitizer
    // builds then catch a read past its end.
    auto data = std::make_unique<uint8_t[]>(text.size());
    std::copy(text.begin(), text.end(), data.get());
    std::printf("%s\n", f.c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(data.get(), text.size());
  }
  return 0;
}
