vantrel_test(server_test
  guard_test.cpp
  panel_test.cpp
  server_test.cpp
  router_test.cpp)
target_link_libraries(server_test PRIVATE vantrel_core)
# The panel tests also run the program itself.
add_dependencies(server_test vantrel-core)

# The carrying step run on a fixture folder: the test compares the carried
# bytes with the files.
vantrel_web_assets(server_test ${CMAKE_CURRENT_SOURCE_DIR}/web_fixture
                   vantrel::fixture::fixture_assets fixture_web_assets)
target_compile_definitions(server_test PRIVATE
  WEB_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/web_fixture")
