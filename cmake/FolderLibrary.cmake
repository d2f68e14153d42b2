# One static library per source folder. A folder's target puts only its own folder on the
# include path of those who link it (through a private include root holding one link to
# the folder), so `#include "store/UpdaterStore.h"` compiles only in targets that link
# `store`: an include against the direction of the layers fails the build.
function(folder_library target folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(REMOVE_ITEM sources ${ARGN})
  add_library(${target} STATIC ${sources})
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
