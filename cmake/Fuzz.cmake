# The libFuzzer targets, built when KV_FUZZ is on (clang only): every library
# is compiled with -fsanitize=fuzzer-no-link plus ASan and UBSan, and each
# target below links its entry point with -fsanitize=fuzzer as fuzz-<name>.
# scripts/fuzz.sh builds and runs them; the normal trees replay the same
# corpora through tests/fuzz_replay_main.cc.
#
# ${CMAKE_BINARY_DIR}/fuzz_targets.txt lists "name corpus max_len" per target
# for the script.
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")

# kv_fuzzer(name SOURCE entry.cc [WITH more.cc ...] DEPS ... CORPUS dir MAX_LEN bytes)
function(kv_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS;MAX_LEN" "WITH;DEPS" ${ARGN})
  list(TRANSFORM A_WITH PREPEND ${CMAKE_SOURCE_DIR}/)
  add_executable(fuzz-${name} ${CMAKE_SOURCE_DIR}/${A_SOURCE} ${A_WITH})
  target_include_directories(fuzz-${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(fuzz-${name} PRIVATE ${A_DEPS} kv_warnings)
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${name} ${CMAKE_SOURCE_DIR}/${A_CORPUS} ${A_MAX_LEN}\n")
endfunction()

kv_fuzzer(frame-json SOURCE src/data/json/frame_json_fuzz.cc DEPS kv_data_json kv_data_arrow
          CORPUS tests/data/json/frame_json_corpus MAX_LEN 65536)
kv_fuzzer(macros SOURCE src/sqlutil/macros_fuzz.cc DEPS kv_sqlutil
          CORPUS tests/sqlutil/macros_corpus MAX_LEN 16384)
kv_fuzzer(query SOURCE src/sqlutil/query_fuzz.cc DEPS kv_sqlutil
          CORPUS tests/sqlutil/query_corpus MAX_LEN 16384)
kv_fuzzer(text-decode SOURCE src/postgres/text_decode_fuzz.cc DEPS kv_postgres
          CORPUS tests/postgres/text_decode_corpus MAX_LEN 16384)
kv_fuzzer(binary-decode SOURCE src/postgres/binary_decode_fuzz.cc DEPS kv_postgres
          CORPUS tests/postgres/binary_decode_corpus MAX_LEN 16384)
kv_fuzzer(socks SOURCE src/proxy/socks_fuzz.cc DEPS kv_proxy
          CORPUS tests/proxy/socks_corpus MAX_LEN 4096)
# The multiplexer without the rest of its library, which links the generated
# protocol code (minutes of instrumented compiling that the fuzzer never runs).
kv_fuzzer(mux SOURCE src/plugin/handshake/mux_fuzz.cc
          WITH src/plugin/handshake/mux.cc src/plugin/handshake/util.cc
          DEPS kv_log kv_base gRPC::grpc++ nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
          CORPUS tests/plugin/handshake/mux_corpus MAX_LEN 65536)
