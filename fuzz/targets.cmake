# Every fuzz target: its name (source <name>_fuzz.cpp, seeds in corpus/<name>,
# kept findings in regressions/<name>) and the libraries it links. Read by
# fuzz/CMakeLists.txt (the libFuzzer programs) and tests/fuzz/CMakeLists.txt
# (the replay of every seed and finding in the regular test suite).
kivo_fuzz_target(audio_file kivo_metadata kivo_library_scan)
kivo_fuzz_target(byte_ranges kivo_http)
kivo_fuzz_target(filter kivo_contentdirectory)
kivo_fuzz_target(gena_fields kivo_upnp)
kivo_fuzz_target(http_request kivo_http kivo_net)
kivo_fuzz_target(image_file kivo_metadata kivo_library_scan)
kivo_fuzz_target(mp3_file kivo_metadata kivo_library_scan)
kivo_fuzz_target(object_id kivo_contentdirectory)
kivo_fuzz_target(registry_hive kivo_platform)
kivo_fuzz_target(search_criteria kivo_contentdirectory kivo_catalog kivo_test_catalog)
kivo_fuzz_target(ssdp_search kivo_upnp)
kivo_fuzz_target(soap_action kivo_upnp kivo_net)
kivo_fuzz_target(sort_criteria kivo_contentdirectory kivo_catalog)
kivo_fuzz_target(stored_metadata_line kivo_catalog)
kivo_fuzz_target(thumbnail kivo_metadata kivo_test_pictures)
kivo_fuzz_target(video_file kivo_metadata kivo_library_scan)
