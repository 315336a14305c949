# KOVA_SANITIZE: "address" (ASan+UBSan), "thread" (TSan) or empty.
set(KOVA_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")

if(KOVA_SANITIZE STREQUAL "address")
  set(_kova_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(KOVA_SANITIZE STREQUAL "thread")
  set(_kova_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KOVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KOVA_SANITIZE must be address, thread or empty, not '${KOVA_SANITIZE}'")
endif()

if(_kova_san_flags)
  add_compile_options(${_kova_san_flags})
  add_link_options(${_kova_san_flags})
endif()
