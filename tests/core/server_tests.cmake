vantrel_test(server_test
  guard_test.cpp
  server_test.cpp
  router_test.cpp)
target_link_libraries(server_test PRIVATE vantrel_core)
