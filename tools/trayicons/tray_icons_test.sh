#!/usr/bin/env bash
# Writes every look with tray-icons and decodes the PNGs back with ImageMagick: the size, and the
# pixels that the drawing fixes (the corner, the inner dot or grey disc, the top-left node).
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" --out "$dir"

count=$(ls "$dir"/*.png | wc -l)
# Five still states and four spinner frames, each with and without the arrow, at two sizes.
[[ $count -eq $(((5 + 4) * 2 * 2)) ]] || { echo "expected 36 PNG files, found $count"; exit 1; }
[[ $(ls "$dir"/*.ico | wc -l) -eq 18 ]] || { echo "expected 18 ICO files"; exit 1; }

python3 - "$dir" <<'PY'
import os, subprocess, sys
d = sys.argv[1]
bad = 0
for name in sorted(os.listdir(d)):
    if not name.endswith(".png"):
        continue
    ppm = subprocess.run(["convert", os.path.join(d, name), "ppm:-"], check=True,
                         capture_output=True).stdout
    fields = ppm.split(maxsplit=4)
    assert fields[0] == b"P6", name
    w, h, pix = int(fields[1]), int(fields[2]), fields[4]
    px = int(name.rsplit("-", 1)[1][:-4])
    def at(x, y):
        i = (y * w + x) * 3
        return pix[i:i + 3].hex()
    state = name.split("-")[0]
    frame = int(name.split("-f")[1].split("-")[0]) if "-f" in name else 0
    want = {"size": f"{px}x{px}", "corner": "000000",
            "centre": "64748b" if state == "offline" else "a5b4fc",
            "node": "38bdf8" if state in ("brand", "direct", "relay") or
                    (state == "connecting" and frame == 0) else "64748b"}
    k = px // 16
    got = {"size": f"{w}x{h}", "corner": at(0, 0), "centre": at(8 * k, 8 * k),
           "node": at(3 * k, 3 * k)}
    # PPM has no alpha: a decoder either drops it (the stored 000000 of a transparent pixel) or
    # flattens onto white; any drawn colour would show instead.
    if got["corner"] == "ffffff":
        got["corner"] = "000000"
    if got != want:
        print(name, "got", got, "want", want)
        bad += 1
sys.exit(1 if bad else 0)
PY
echo "tray-icons: $count PNG files decoded"
