// Fuzz target: param_parse. The input is an option name and a value, split at the first zero
// byte; several pairs may follow one another on one record, which is then released.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo_param_t p;
    lumo_param_default(&p, 5, 0);
    std::string parts[2];
    int k = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            if (k == 1 || i == size) {
                lumo_param_parse(&p, parts[0].c_str(), k == 1 ? parts[1].c_str() : nullptr);
                parts[0].clear(), parts[1].clear();
                k = 0;
            } else {
                k = 1;
            }
            continue;
        }
        parts[k] += static_cast<char>(data[i]);
    }
    lumo_param_cleanup(&p);
    return 0;
}
