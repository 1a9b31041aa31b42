# The master's subsystems: one directory and one static library each, linking
# only what it builds on, so that the one-way flow between them is enforced by
# the build. The flow, bottom to top:
#
#   quarnel_env (clock and timer, update thread, store client: master_env.h)
#     -> the subsystems, each on env and on subsystems declared before it
#     -> quarnel_core (request front, election, console command areas)
#     -> the quarnel program
#
# quarnel_subsystem(<area> DEPS <library>... [TEST_LIBS <library>...]
#                   [TEST_TIMEOUT <seconds>])
#
#   Called from src/store/master/quarnel/CMakeLists.txt, one line per
#   subsystem. Builds every .cc under src/store/master/quarnel/<area>/ (files
#   are found again when added) into the static library quarnel_<area>, which
#   links DEPS: quarnel_env, subsystems declared earlier (quarnel_<other>) and
#   schema or common libraries, never quarnel_core. A subsystem can only name
#   subsystems declared before it, so the order of the lines is the build order
#   and no cycle can form. quarnel_core links every subsystem.
#
#   Its tests are test/store/master/quarnel/<area>/*_test.cc: one program,
#   quarnel_<area>_test, linking quarnel_<area>, the log capture and the etcd
#   fixture of test/support, and TEST_LIBS (the fakes its tests need). Its
#   tests may include the test helpers of the subsystems it builds on. Each
#   test may run for TEST_TIMEOUT seconds (orvo_test's default when not
#   given).
#
# The test QuarnelLayout.IncludesFollowTheBuildOrder checks the sources against
# this flow: every directory under the master is a declared subsystem; env
# includes no subsystem or core header; a subsystem includes no core header
# and only headers of the subsystems it builds on (directly or through
# another), never another subsystem's detail/ directory; and no header of the
# master or of the coordination API includes a heavy header (Boost.Log,
# Boost.Statechart, gRPC, etcd's generated API). A header that only its own
# subsystem's sources include may sit in that subsystem's detail/ directory,
# which the heavy-header rule does not look at.

set(QUARNEL_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/store/master/quarnel)

function(quarnel_subsystem area)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;TEST_LIBS" ${ARGN})
  set(dir ${QUARNEL_SOURCE_DIR}/${area})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "quarnel_subsystem(${area}): no directory ${dir}")
  endif()
  get_property(declared GLOBAL PROPERTY QUARNEL_SUBSYSTEMS)
  set(built_on)
  foreach(dep ${ARG_DEPS})
    if(dep STREQUAL "quarnel_core")
      message(FATAL_ERROR "quarnel_subsystem(${area}): quarnel_core builds on the subsystems, not the other way")
    endif()
    if(dep MATCHES "^quarnel_(env|master_common)$" OR NOT dep MATCHES "^quarnel_(.+)$")
      continue()
    endif()
    set(other ${CMAKE_MATCH_1})
    if(NOT other IN_LIST declared)
      message(FATAL_ERROR "quarnel_subsystem(${area}): ${dep} is not a subsystem declared before it")
    endif()
    get_property(below GLOBAL PROPERTY QUARNEL_BUILT_ON_${other})
    list(APPEND built_on ${other} ${below})
  endforeach()
  list(REMOVE_DUPLICATES built_on)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cc)
  if(NOT sources)
    message(FATAL_ERROR "quarnel_subsystem(${area}): no .cc file under ${dir}")
  endif()
  add_library(quarnel_${area} STATIC ${sources})
  target_link_libraries(quarnel_${area} PUBLIC ${ARG_DEPS})

  set_property(GLOBAL APPEND PROPERTY QUARNEL_SUBSYSTEMS ${area})
  set_property(GLOBAL PROPERTY QUARNEL_BUILT_ON_${area} "${built_on}")
  set_property(GLOBAL PROPERTY QUARNEL_TEST_LIBS_${area} "${ARG_TEST_LIBS}")
  set_property(GLOBAL PROPERTY QUARNEL_TEST_TIMEOUT_${area} "${ARG_TEST_TIMEOUT}")
endfunction()

# The libraries of every subsystem declared so far, for quarnel_core.
function(quarnel_subsystem_libraries out)
  get_property(areas GLOBAL PROPERTY QUARNEL_SUBSYSTEMS)
  set(libs)
  foreach(area ${areas})
    list(APPEND libs quarnel_${area})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# The file names of a target's sources, for the layout rules.
function(quarnel_source_names target out)
  get_target_property(sources ${target} SOURCES)
  set(names)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME)
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# From test/store/master/quarnel/CMakeLists.txt: one test program per
# subsystem that has tests, and the layout check.
function(quarnel_subsystem_tests)
  get_property(areas GLOBAL PROPERTY QUARNEL_SUBSYSTEMS)
  quarnel_source_names(quarnel_env env_sources)
  quarnel_source_names(quarnel_core core_sources)
  set(rules "set(QUARNEL_SOURCE_DIR \"${QUARNEL_SOURCE_DIR}\")\n")
  string(APPEND rules "set(QUARNEL_ENV_SOURCES \"${env_sources}\")\n")
  string(APPEND rules "set(QUARNEL_CORE_SOURCES \"${core_sources}\")\n")
  # The master's headers, and the coordination API's (not its backends').
  string(APPEND rules "set(QUARNEL_HEADER_TREES \"${PROJECT_SOURCE_DIR}/src/store/master\")\n")
  string(APPEND rules "set(QUARNEL_HEADER_DIRS \"${PROJECT_SOURCE_DIR}/src/common/coordinator\")\n")
  string(APPEND rules "set(QUARNEL_SUBSYSTEMS \"${areas}\")\n")
  foreach(area ${areas})
    get_property(built_on GLOBAL PROPERTY QUARNEL_BUILT_ON_${area})
    string(APPEND rules "set(QUARNEL_BUILT_ON_${area} \"${built_on}\")\n")
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cc)
    if(tests)
      get_property(test_libs GLOBAL PROPERTY QUARNEL_TEST_LIBS_${area})
      get_property(timeout GLOBAL PROPERTY QUARNEL_TEST_TIMEOUT_${area})
      orvo_test(quarnel_${area}_test SOURCES ${tests}
        LIBS quarnel_${area} orvo_log_test_support orvo_test_support ${test_libs}
        TIMEOUT "${timeout}")
      # Test helpers of the subsystems below it (their *_test_support.h).
      set(below_dirs)
      foreach(below ${built_on})
        list(APPEND below_dirs ${CMAKE_CURRENT_SOURCE_DIR}/${below})
      endforeach()
      target_include_directories(quarnel_${area}_test PRIVATE ${PROJECT_SOURCE_DIR}/test/common ${below_dirs})
    endif()
  endforeach()
  set(rules_file ${PROJECT_BINARY_DIR}/quarnel_layout_rules.cmake)
  file(WRITE ${rules_file} "${rules}")
  add_test(NAME QuarnelLayout.IncludesFollowTheBuildOrder
           COMMAND ${CMAKE_COMMAND} -DRULES=${rules_file} -P ${PROJECT_SOURCE_DIR}/cmake/check_quarnel_layout.cmake)
  set_tests_properties(QuarnelLayout.IncludesFollowTheBuildOrder PROPERTIES TIMEOUT 60 LABELS layout)
endfunction()
