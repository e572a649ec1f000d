# libFuzzer targets (configure with CC=clang CXX=clang++ -DTALO_FUZZ=ON): one per source file.
talo_glob(fuzz_sources fuzz/*.cpp)
foreach(src ${fuzz_sources})
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src})
  target_link_libraries(${stem} PRIVATE talo_updater_core talo_helper_core)
  target_compile_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
