# The core's sources (everything but host/: numeric, matrix, models,
# estimation, legacy, prefilter) for the CMake builds of tests/native, tests/fuzz and
# bench/native, read from the one list of them: OBJECTS in src/Makevars,
# which the package build uses. Every source file under src/ must be in
# that list, so that a file added to one build is in all of them: one that
# is not is an error here.
#
# In: ZELVO_SRC, the src folder. Out: ZELVO_CORE_SOURCES.
file(READ ${ZELVO_SRC}/Makevars zelvo_makevars)
string(REGEX MATCHALL "[A-Za-z0-9_/]+\\.o" zelvo_objects "${zelvo_makevars}")
set(ZELVO_CORE_SOURCES "")
set(zelvo_listed "")
foreach(object ${zelvo_objects})
  string(REGEX REPLACE "\\.o$" ".cpp" source ${object})
  if(NOT EXISTS ${ZELVO_SRC}/${source})
    message(FATAL_ERROR "src/Makevars lists ${object}, but src/${source} does not exist.")
  endif()
  list(APPEND zelvo_listed ${source})
  if(source MATCHES "^(numeric|matrix|models|estimation|legacy|prefilter)/")
    list(APPEND ZELVO_CORE_SOURCES ${ZELVO_SRC}/${source})
  endif()
endforeach()
file(GLOB_RECURSE zelvo_present RELATIVE ${ZELVO_SRC} ${ZELVO_SRC}/*.cpp)
foreach(source ${zelvo_present})
  list(FIND zelvo_listed ${source} found)
  if(found EQUAL -1)
    message(FATAL_ERROR
      "src/${source} is not in the OBJECTS of src/Makevars, the list every build takes its sources from: add it there.")
  endif()
endforeach()

# The frozen estimators of src/legacy/ are reached from their host routines
# only: the other layers of the core never include them.
file(GLOB zelvo_layer_files
  ${ZELVO_SRC}/numeric/*.[ch]* ${ZELVO_SRC}/matrix/*.[ch]* ${ZELVO_SRC}/models/*.[ch]*
  ${ZELVO_SRC}/estimation/*.[ch]*)
foreach(file ${zelvo_layer_files})
  file(STRINGS ${file} legacy_includes REGEX "#include \"legacy/")
  if(legacy_includes)
    message(FATAL_ERROR "${file} includes the frozen code of src/legacy/: ${legacy_includes}")
  endif()
endforeach()

# The core as a static library `name`, for the tests and the benchmarks
# (after pkg_check_modules(GSL ...)).
function(add_zelvo_core name)
  add_library(${name} STATIC ${ZELVO_CORE_SOURCES})
  target_include_directories(${name} PUBLIC ${ZELVO_SRC} ${GSL_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${GSL_LINK_LIBRARIES})
endfunction()
