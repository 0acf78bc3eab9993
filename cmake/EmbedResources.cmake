# tarnesk_embed_resources(<target> <output.cpp> NAME <resource name> FILE <path> [NAME … FILE …])
# Compiles files into <target> as named byte resources, found at run time through
# QuendaLauncher::FindEmbeddedResource (QuendaLauncher/Utils/EmbeddedResources.h).
# The generated source is rebuilt whenever one of the files changes.
function(tarnesk_embed_resources target output)
  set(pairs "")
  set(files "")
  set(name "")
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "NAME" OR arg STREQUAL "FILE")
      set(expect ${arg})
    elseif(expect STREQUAL "NAME")
      set(name ${arg})
    elseif(expect STREQUAL "FILE")
      get_filename_component(abs ${arg} ABSOLUTE)
      list(APPEND pairs "${name}=${abs}")
      list(APPEND files ${abs})
    endif()
  endforeach()
  string(REPLACE ";" "|" encoded "${pairs}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DPAIRS=${encoded}" "-DOUTPUT=${output}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResourcesScript.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedResourcesScript.cmake
    COMMENT "Embedding resources into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
