# The master: one directory and one static library per area, linking only what
# it builds on, so that the one-way flow between them is enforced by the
# build. The flow, bottom to top:
#
#   env (clock and timer, update thread, store client, answer path:
#        env/master_env.h)
#     -> the subsystems (topology ... statistics), each on env and on
#        subsystems declared before it
#     -> election (the leader election and how the process ends)
#     -> console (the console's commands and answers)
#     -> service (the RPC service nodes, agents and clients call)
#     -> process (the quarnel program's start-up and shutdown)
#
# quarnel_subsystem(<area> DEPS <library>... [LIBRARY <name>]
#                   [PROGRAM_SOURCES <file>...] [TEST_LIBS <library>...]
#                   [TEST_TIMEOUT <seconds>])
#
#   One call per area, in src/store/master/quarnel/CMakeLists.txt or in the
#   area's own CMakeLists.txt. Builds every .cc under
#   src/store/master/quarnel/<area>/ (files are found again when added) into
#   the static library quarnel_<area> (or LIBRARY), which links DEPS: areas
#   declared earlier and schema or common libraries. An area can only name
#   areas declared before it, so the order of the calls is the build order and
#   no cycle can form. PROGRAM_SOURCES (file names) stay out of the library:
#   the area's CMakeLists.txt builds its programs from them.
#
#   Its tests are test/store/master/quarnel/<area>/*_test.cc: one program,
#   quarnel_<area>_test, linking the area's library, the log capture and the
#   etcd fixture of test/support, and TEST_LIBS (the fakes its tests need). Its
#   tests may include the test helpers of the areas it builds on. Each test may
#   run for TEST_TIMEOUT seconds (orvo_test's default when not given).
#
# The test QuarnelLayout.IncludesFollowTheBuildOrder checks the sources against
# this flow: the master's root holds only directories and its CMakeLists.txt;
# every directory is a declared area; an area includes only headers of the
# areas it builds on (directly or through another), never another area's
# detail/ directory; and no header of the master or of the coordination API
# includes a heavy header (Boost.Log, Boost.Statechart, gRPC, etcd's generated
# API) outside its own area. A header that only its own area's sources include
# may sit in that area's detail/ directory, which the heavy-header rule does
# not look at.

set(QUARNEL_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/store/master/quarnel)

function(quarnel_subsystem area)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT;LIBRARY" "DEPS;TEST_LIBS;PROGRAM_SOURCES" ${ARGN})
  set(dir ${QUARNEL_SOURCE_DIR}/${area})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "quarnel_subsystem(${area}): no directory ${dir}")
  endif()
  set(library quarnel_${area})
  if(ARG_LIBRARY)
    set(library ${ARG_LIBRARY})
  endif()
  set(built_on)
  foreach(dep ${ARG_DEPS})
    get_property(other GLOBAL PROPERTY QUARNEL_AREA_OF_${dep})
    if(other)
      get_property(below GLOBAL PROPERTY QUARNEL_BUILT_ON_${other})
      list(APPEND built_on ${other} ${below})
    elseif(dep MATCHES "^quarnel_" AND NOT dep STREQUAL "quarnel_master_common")
      message(FATAL_ERROR "quarnel_subsystem(${area}): ${dep} is not an area declared before it")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES built_on)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cc)
  foreach(program_source ${ARG_PROGRAM_SOURCES})
    list(REMOVE_ITEM sources ${dir}/${program_source})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "quarnel_subsystem(${area}): no .cc file under ${dir}")
  endif()
  add_library(${library} STATIC ${sources})
  target_link_libraries(${library} PUBLIC ${ARG_DEPS})

  set_property(GLOBAL APPEND PROPERTY QUARNEL_SUBSYSTEMS ${area})
  set_property(GLOBAL PROPERTY QUARNEL_AREA_OF_${library} ${area})
  set_property(GLOBAL PROPERTY QUARNEL_LIBRARY_${area} ${library})
  set_property(GLOBAL PROPERTY QUARNEL_BUILT_ON_${area} "${built_on}")
  set_property(GLOBAL PROPERTY QUARNEL_TEST_LIBS_${area} "${ARG_TEST_LIBS}")
  set_property(GLOBAL PROPERTY QUARNEL_TEST_TIMEOUT_${area} "${ARG_TEST_TIMEOUT}")
endfunction()

# From test/store/master/quarnel/CMakeLists.txt: one test program per area
# that has tests, and the layout check.
function(quarnel_subsystem_tests)
  get_property(areas GLOBAL PROPERTY QUARNEL_SUBSYSTEMS)
  set(rules "set(QUARNEL_SOURCE_DIR \"${QUARNEL_SOURCE_DIR}\")\n")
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
      get_property(library GLOBAL PROPERTY QUARNEL_LIBRARY_${area})
      orvo_test(quarnel_${area}_test SOURCES ${tests}
        LIBS ${library} orvo_log_test_support orvo_test_support ${test_libs}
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
