# Settings that every target of the project links: warnings and sanitizers.
add_library(mw_settings INTERFACE)
target_compile_options(mw_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2)

# MW_SANITIZE: empty, "address" (ASan+UBSan) or "thread" (TSan).
set(MW_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(MW_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MW_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MW_SANITIZE must be empty, address or thread")
endif()
