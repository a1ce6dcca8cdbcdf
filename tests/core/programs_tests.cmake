# External programs, simulator detection and launch, the shell's control
# routes and the web-log intake.
vantrel_test(programs_test
  runner_test.cpp
  simulators_test.cpp
  weblog_test.cpp
  control_routes_test.cpp)
target_link_libraries(programs_test PRIVATE vantrel_core)
add_dependencies(programs_test vantrel-core)
