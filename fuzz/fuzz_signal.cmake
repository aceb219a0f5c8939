pkg_check_modules(FUZZ_GST_SDP REQUIRED IMPORTED_TARGET gstreamer-sdp-1.0)
target_link_libraries(fuzz_signal PRIVATE voice_core PkgConfig::FUZZ_GST_SDP)
tandril_fuzz_instrument(voice_core)
