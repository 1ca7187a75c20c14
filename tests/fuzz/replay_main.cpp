// Runs a fuzz target's entry point over files and folders of inputs without libFuzzer, so that
// the ordinary test suite (and its sanitizer builds) replays every corpus input, each crash found
// by fuzzing included.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int replay_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // A target may read standard input (an input named "-"): it must find it empty.
    if (!std::freopen("/dev/null", "r", stdin))
        return 1;
    int n = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            n += replay_file(argv[i]);
            continue;
        }
        DIR *d = opendir(argv[i]);
        if (!d)
            return 1;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(std::string(argv[i]) + "/" + e->d_name);
        closedir(d);
        for (const std::string &name : names)
            n += replay_file(name);
    }
    std::fprintf(stderr, "replayed %d inputs\n", n);
    return n > 0 ? 0 : 1;
}
