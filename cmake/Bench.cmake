# Benchmarks and benchmark commands (not shipped): one executable per source file; natively
# bench/*.cpp, for Windows the probes in bench/win/*.cpp that the benchmark scripts run under
# Wine.
if(TALO_WINDOWS)
  talo_glob(bench_win_sources bench/win/*.cpp)
  foreach(src ${bench_win_sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE talo_common)
  endforeach()
  return()
endif()

find_package(benchmark QUIET)
talo_glob(bench_sources bench/*.cpp)
foreach(src ${bench_sources})
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src})
  target_link_libraries(${stem} PRIVATE talo_updater_core talo_helper_core)
  if(stem MATCHES "_bench$")
    target_link_libraries(${stem} PRIVATE benchmark::benchmark)
  endif()
endforeach()
