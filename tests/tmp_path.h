// Scratch files and folders of the tests live under $TMPDIR (else /tmp), like every other
// program's, never under a fixed absolute folder.
#pragma once

#include <cstdlib>
#include <string>

// A mkstemp/mkdtemp template "<tmp>/<stem>_XXXXXX"; pass data() of the returned string.
inline std::string lumo_tmp_template(const char *stem)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_XXXXXX";
}
