# Settings shared by every target, set in one place.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)  # the core is linked into MEX modules

# Exactness: the compiler must neither fuse (FMA) nor reassociate any
# floating-point operation, so every result follows the written order of
# operations bit for bit. These apply to every target, MEX modules included.
set(TARNWICK_EXACTNESS_FLAGS -ffp-contract=off -fno-fast-math)
add_compile_options(${TARNWICK_EXACTNESS_FLAGS})
foreach(_flags CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_C_FLAGS_${CMAKE_BUILD_TYPE} CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE})
  string(TOUPPER "${_flags}" _flags)
  if("${${_flags}}" MATCHES "fast-math|-Ofast|-funsafe-math|-fassociative-math")
    message(FATAL_ERROR "${_flags} contains '${${_flags}}': Tarnwick must be built without fast-math")
  endif()
endforeach()

add_compile_options(-Wall -Wextra)
if(TARNWICK_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  # GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, which the tests
  # (like libstdc++) look for; clang only answers __has_feature, so say it.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  endif()
endif()

# The two record layouts are built side by side in one tree; every library
# and test that depends on the layout exists once per variant.
set(TARNWICK_VARIANTS linux macos)
if(TARNWICK_MACOS_VARIANT)
  set(TARNWICK_DEFAULT_VARIANT macos)
else()
  set(TARNWICK_DEFAULT_VARIANT linux)
endif()

# tarnwick_variant_definition(<target> <variant>): the layout switch as a
# public compile definition, so that everything linking the target agrees.
function(tarnwick_variant_definition target variant)
  if(variant STREQUAL "macos")
    target_compile_definitions(${target} PUBLIC TARNWICK_MACOS_VARIANT=1)
  else()
    target_compile_definitions(${target} PUBLIC TARNWICK_MACOS_VARIANT=0)
  endif()
endfunction()
