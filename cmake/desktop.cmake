# Included from the top-level CMakeLists.txt in every configuration (same directory scope).
#
# The desktop window: app/gui draws with Dear ImGui (Debian's libimgui.a also holds the GLFW and
# OpenGL 3 backends, which only app/main.cpp uses); tests and benchmarks link it headless.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_package(OpenGL REQUIRED)
if(NOT TARGET PkgConfig::STB)
  pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
endif()

# The logo, decoded by app/core with stb_image.
vorlen_embed_file(vorlen_app_core data/app/logo.png logo_png)
target_link_libraries(vorlen_app_core PUBLIC PkgConfig::STB)

file(GLOB VORLEN_APP_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/gui/*.cpp)
add_library(vorlen_app_gui STATIC ${VORLEN_APP_GUI_SOURCES})
set_target_properties(vorlen_app_gui PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
target_include_directories(vorlen_app_gui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vorlen_app_gui PUBLIC vorlen_app_core PkgConfig::IMGUI)
set(VORLEN_FONT_DIR /usr/share/fonts/truetype/dejavu)
vorlen_embed_file(vorlen_app_gui ${VORLEN_FONT_DIR}/DejaVuSans.ttf dejavu_sans_ttf)
vorlen_embed_file(vorlen_app_gui ${VORLEN_FONT_DIR}/DejaVuSans-Bold.ttf dejavu_sans_bold_ttf)
vorlen_embed_file(vorlen_app_gui ${VORLEN_FONT_DIR}/DejaVuSansMono.ttf dejavu_sans_mono_ttf)

add_executable(vorlen-wallet ${CMAKE_SOURCE_DIR}/app/main.cpp)
target_link_libraries(vorlen-wallet PRIVATE vorlen_app_gui PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})
install(TARGETS vorlen-wallet)
