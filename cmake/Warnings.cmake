# Warnings that apply to our own targets only (never to imported ones).
# The fuzz build uses another compiler, whose warnings are shown, not fatal.
function(udp_driver_warnings target)
  if(UDP_DRIVER_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# Declares one static library for a module and applies our settings.
#
# Sources include headers by their path under src/ ("sdk/mq/mqtt.h"). A module
# under src/ exposes only its own headers, not all of src/: its folder's *.h
# (not its subfolders, which are other modules) are linked into a tree of
# their own in the build folder, and that tree is the module's include
# directory. A target sees a module's headers only when it links the module,
# so a dependency left undeclared is a compile error.
function(udp_driver_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^\\.\\.")
    set(tree ${PROJECT_BINARY_DIR}/include/${name})
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree}/${rel})
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(header ${headers})
      get_filename_component(header_name ${header} NAME)
      file(CREATE_LINK ${header} ${tree}/${rel}/${header_name} SYMBOLIC)
    endforeach()
    target_include_directories(${name} PUBLIC ${tree})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  udp_driver_warnings(${name})
endfunction()
