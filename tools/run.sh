#!/bin/sh
# Fresh Debian machine, as root: install the build tools, build lumoenc and
# encode a generated sample. Output lands in ./out/.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends cmake g++ make ca-certificates
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLUMO_TESTS=OFF
cmake --build build -j"$(nproc)" --target lumoenc lumo_gen_pattern
mkdir -p out
build/lumo_gen_pattern out/sample_352x288.y4m 352 288 30
build/lumoenc --input out/sample_352x288.y4m --output out/sample.ivf --recon out/sample_recon.yuv \
    --preset 5 --rc-mode 0 --qp 120 --allintra 1 --keyint 1
# With dav1d at hand, the stream must decode to exactly the encoder's reconstruction.
if command -v dav1d >/dev/null 2>&1 && [ -s out/sample.ivf ] && [ -s out/sample_recon.yuv ]; then
    dav1d -q -i out/sample.ivf -o out/sample_dav1d.yuv
    cmp out/sample_dav1d.yuv out/sample_recon.yuv
    echo "dav1d decodes out/sample.ivf to exactly out/sample_recon.yuv"
fi
ls -l out
