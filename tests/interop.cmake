# The interoperability suite: the module against real RTSP servers (GStreamer, rtsp-server-perl
# with ffmpeg, VLC), its output decoded by FFmpeg. Plain builds only; it writes docs/interop.md.
add_test(NAME Interop.Suite
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/interop/run --build ${CMAKE_BINARY_DIR})
set_tests_properties(Interop.Suite PROPERTIES TIMEOUT 600 LABELS interop)
