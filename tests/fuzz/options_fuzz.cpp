// Fuzz target: the command line. The input is split at zero bytes into words (at most 24),
// which go through the whole option parse (both scans, value checks, the checks after the scan)
// as lumoenc's argument vector.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/param.h"
#include "lumo/lumo.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = {"lumoenc"};
    std::string w;
    for (size_t i = 0; i < size && words.size() < 24; i++) {
        if (data[i] == 0) {
            words.push_back(w);
            w.clear();
        } else {
            w += static_cast<char>(data[i]);
        }
    }
    if (!w.empty() && words.size() < 24)
        words.push_back(w);
    // The parse opens the input to look at its first bytes: keep it off devices, standard input
    // and files outside the working folder, which may block or be large.
    for (size_t i = 1; i < words.size(); i++)
        if (words[i][0] == '/' || words[i].find("..") != std::string::npos)
            words[i] = "in";
    std::vector<char *> argv;
    for (std::string &s : words)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    lumo_api_t api = {};
    api.param_default = lumo_param_default;
    api.param_cleanup = lumo_param_cleanup;
    api.param_parse = lumo_param_parse;
    lumo_param_t param;
    cli_opt_t opt;
    lumo_cli_parse(static_cast<int>(words.size()), argv.data(), &api, &param, &opt);
    lumo_cli_release(&opt);
    lumo_param_cleanup(&param);
    return 0;
}
