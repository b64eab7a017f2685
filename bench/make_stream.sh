#!/usr/bin/env bash
# Encodes the benchmark streams with ffmpeg: H.264 Annex B with an access unit delimiter in front
# of every access unit, 25 fps, a key frame every 50 frames (the 60 fps stream of small frames:
# every 120); and an AAC track.
#   bench/make_stream.sh OUTDIR
set -euo pipefail
out=${1:-bench-data}
mkdir -p "$out"
enc() {  # name size bitrate seconds [fps]
    [ -s "$out/$1.h264" ] && return 0
    local fps=${5:-25} key=50
    [ "$fps" = 25 ] || key=$((2 * fps))
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2:rate=$fps" -t "$4" -pix_fmt yuv420p \
        -c:v libx264 -preset veryfast -b:v "$3" -maxrate "$3" -bufsize "$3" \
        -x264-params "aud=1:keyint=$key:min-keyint=$key:scenecut=0" -bsf:v h264_mp4toannexb \
        -f h264 "$out/$1.h264"
}
enc h264-20M 1920x1080 20M 8
enc h264-4M 1280x720 4M 8
# A 4K camera's rate; the test pattern needs the 4K picture to fill 80 Mbit/s (about 6 s here).
enc h264-80M 3840x2160 80M 8
# 60 fps of small frames: one or two packets of 1400 bytes each (three at times), a key frame
# every 2 s.
enc h264-60fps 640x360 800k 8 60
# AAC-LC, 48 kHz stereo, ADTS: sent as a second track with the H.264.
[ -s "$out/aac-48k.aac" ] ||
    ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 8 -ac 2 \
        -c:a aac -b:a 128k -f adts "$out/aac-48k.aac"
