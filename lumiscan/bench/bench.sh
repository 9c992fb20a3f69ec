#!/usr/bin/env bash
# OCR benchmark: the locate pipeline (lumiscan-run) on a 1920x1080 and a 1024x768 screen of text,
# wall time split into decode, preparation, detection, layout and recognition, against tesseract on
# the same image as the floor (ratio = pipeline total / tesseract, both measured in this run).
# Then the pipeline's OpenCV loops on the daemon's own threads against OpenCV's built-in back-end
# (TBB), run by run in one process on the same screens (ratio = own / built-in; target <= 1.1).
#
#   bash lumiscan/bench/bench.sh [BUILD_DIR]     (default: build; needs the lumiscan-run target)
#
# Uses the models in models/ when both files are there; otherwise it says so and measures the
# pipeline with the small test fixture models (cost of the pipeline only, not of trained models).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
repeat="${BENCH_REPEAT:-5}"
tool="$build/lumiscan/lumiscan-run"
if [[ ! -x "$tool" ]]; then
  cmake --build "$build" --target lumiscan-run -j 4 >/dev/null
fi
command -v tesseract >/dev/null || { echo "bench: tesseract is missing (scripts/install-deps.sh installs it)"; exit 1; }
command -v convert >/dev/null || { echo "bench: ImageMagick convert is missing"; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

models="$root/models"
if [[ -f "$models/text-detection.onnx" && -f "$models/text-recognition.onnx" ]]; then
  echo "models: $models"
else
  echo "models: no trained models in $models (text-detection.onnx, text-recognition.onnx);"
  echo "        measuring the pipeline with the test fixture models instead"
  models="$work/models"
  mkdir -p "$models"
  cp "$root/lumiscan/tests/fixtures/det-identity.onnx" "$models/text-detection.onnx"
  cp "$root/lumiscan/tests/fixtures/rec-columns.onnx" "$models/text-recognition.onnx"
fi

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
words=(File Edit View Settings Open Save Close Window Help Search Find Replace Options Tools Documents
       Desktop Recycle Bin Network Computer Control Panel Start Programs Accessories Notepad Explorer)

# A screen of text: two columns of lines like a desktop with a document and a file list.
make_screen() {
  local w=$1 h=$2 out=$3 args=() y x line i
  for ((y = 24; y < h - 10; y += 22)); do
    for x in 12 $((w / 2 + 12)); do
      line=""
      for ((i = 0; i < 3 + (y / 22 + x) % 5; i++)); do line+="${words[(y / 22 * 7 + x + i * 3) % ${#words[@]}]} "; done
      args+=(-annotate "+$x+$y" "$line")
    done
  done
  convert -size "${w}x${h}" xc:white -fill black -font "$font" -pointsize 14 "${args[@]}" "$out"
}

ms_now() { date +%s%N; }

median_tesseract() {
  local img=$1 times=() t0 t1
  for ((i = 0; i < repeat; i++)); do
    t0=$(ms_now)
    tesseract "$img" - >/dev/null 2>&1
    t1=$(ms_now)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$((repeat / 2 + 1))p"
}

# One OpenMP thread: an idle-spinning tesseract pool makes the floor swing wildly on a shared machine.
export OMP_THREAD_LIMIT=1
printf '%-10s %8s %8s %9s %7s %11s %8s %10s %6s %6s\n' screen decode prepare detection layout recognition total tesseract ratio lines
for size in 1920x1080 1024x768; do
  img="$work/screen-$size.png"
  make_screen "${size%x*}" "${size#*x}" "$img"
  timing="$("$tool" "$img" "$models" --repeat "$repeat" | grep '^timing ')"
  get() { sed -E "s/.* $1=([0-9.]+).*/\1/" <<<"$timing"; }
  floor_us="$(median_tesseract "$img")"
  floor_ms="$(awk -v u="$floor_us" 'BEGIN { printf "%.1f", u / 1000 }')"
  ratio="$(awk -v a="$(get total)" -v b="$floor_ms" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-10s %8s %8s %9s %7s %11s %8s %10s %6s %6s\n' "$size" "$(get decode)" "$(get prepare)" "$(get detection)" \
    "$(get layout)" "$(get recognition)" "$(get total)" "$floor_ms" "$ratio" "$(get lines)"
done
echo "(milliseconds, median of $repeat runs; ratio = pipeline total / tesseract)"

echo
printf '%-10s %8s %9s %6s %5s\n' screen own built-in ratio same
for size in 1920x1080 1024x768; do
  ab="$("$tool" "$work/screen-$size.png" "$models" --repeat "$((repeat * 2 + 1))" --threads both | grep '^threads ')"
  get() { sed -E "s/.* $1=([0-9.a-z]+).*/\1/" <<<"$ab"; }
  printf '%-10s %8s %9s %6s %5s\n' "$size" "$(get own)" "$(get opencv)" "$(get ratio)" "$(get same)"
done
echo "(milliseconds, median of $((repeat * 2 + 1)) runs each, alternating; ratio = own threads / OpenCV's built-in)"
