# Delay-loading of system DLLs that are no KnownDLLs.
#
# Windows loads the DLLs in a program's import table before main runs, looking in the program's
# folder first for every one that is no KnownDLL. A delay-loaded DLL is loaded at its first call
# instead, after main has limited library loading to the system folder
# (platform::restrict_library_search), so a copy placed beside the program is never loaded.

# deskforge_delay_load(TARGET NAME...): TARGET links the system libraries NAME (bcrypt, crypt32, …)
# delay-loaded, whoever asks for them on its link line (our units or the pkg-config files of the
# libraries it links).
function(deskforge_delay_load target)
  if(MSVC)
    foreach(name IN LISTS ARGN)
      target_link_options(${target} PRIVATE /DELAYLOAD:${name}.dll)
    endforeach()
    target_link_libraries(${target} PRIVATE ${ARGN} delayimp)
  elseif(MINGW)
    # GNU ld has no delay-load option: dlltool writes delay-load import libraries, one per DLL,
    # into a folder the link searches before the toolchain's own, so each -lNAME finds them.
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/delay-load/${target})
    set(outputs "")
    foreach(name IN LISTS ARGN)
      find_library(deskforge_import_library_${name} NAMES ${name} REQUIRED NO_CACHE)
      set(output ${dir}/lib${name}.a)
      add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
                -DIMPORT_LIBRARY=${deskforge_import_library_${name}} -DOUTPUT=${output}
                -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/delay_import_library.cmake
        DEPENDS ${deskforge_import_library_${name}} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/delay_import_library.cmake
        VERBATIM)
      list(APPEND outputs ${output})
    endforeach()
    # FindPkgConfig names what a library's pkg-config file asks for (-lcrypt32) by the full path
    # of the toolchain's import library: those of this folder's imported targets go back to
    # names, which each link resolves on its own search path.
    get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
    foreach(library IN LISTS imported)
      get_target_property(items ${library} INTERFACE_LINK_LIBRARIES)
      if(NOT items)
        continue()
      endif()
      set(by_name "")
      foreach(item IN LISTS items)
        foreach(name IN LISTS ARGN)
          if("${item}" STREQUAL "${deskforge_import_library_${name}}")
            set(item ${name})
          endif()
        endforeach()
        list(APPEND by_name ${item})
      endforeach()
      set_target_properties(${library} PROPERTIES INTERFACE_LINK_LIBRARIES "${by_name}")
    endforeach()
    add_custom_target(${target}_delay_load DEPENDS ${outputs})
    add_dependencies(${target} ${target}_delay_load)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${outputs})
    target_link_directories(${target} BEFORE PRIVATE ${dir})
    target_link_libraries(${target} PRIVATE ${ARGN})
  endif()
endfunction()
