# Included at the end of the top-level CMakeLists.txt (same directory scope, so it extends the test,
# benchmark and tool programs).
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
target_include_directories(vorlen_app_gui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vorlen_app_gui PUBLIC vorlen_app_core PkgConfig::IMGUI)
set(VORLEN_FONT_DIR /usr/share/fonts/truetype/dejavu)
vorlen_embed_file(vorlen_app_gui ${VORLEN_FONT_DIR}/DejaVuSans.ttf dejavu_sans_ttf)
vorlen_embed_file(vorlen_app_gui ${VORLEN_FONT_DIR}/DejaVuSans-Bold.ttf dejavu_sans_bold_ttf)
vorlen_embed_file(vorlen_app_gui ${VORLEN_FONT_DIR}/DejaVuSansMono.ttf dejavu_sans_mono_ttf)

add_executable(vorlen-wallet ${CMAKE_SOURCE_DIR}/app/main.cpp)
target_link_libraries(vorlen-wallet PRIVATE vorlen_app_gui PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})
install(TARGETS vorlen-wallet)

# The frame tests drive the real window state through tests/support/ui_driver; the window tests
# (label "window") start the real program under Xvfb and speak X to it.
target_sources(vorlen_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/ui_driver.cpp)
target_link_libraries(vorlen_tests PRIVATE vorlen_app_gui PkgConfig::X11)
target_compile_definitions(vorlen_tests PRIVATE VORLEN_WALLET_PROGRAM="$<TARGET_FILE:vorlen-wallet>"
                                                VORLEN_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
add_dependencies(vorlen_tests vorlen-wallet)
gtest_discover_tests(vorlen_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "WalletWindow.*"
                     PROPERTIES TIMEOUT 300 LABELS window)
target_sources(vorlen_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/ui_driver.cpp)
target_link_libraries(vorlen_bench PRIVATE vorlen_app_gui)
target_compile_definitions(vorlen_bench PRIVATE VORLEN_WALLET_PROGRAM="$<TARGET_FILE:vorlen-wallet>")
add_dependencies(vorlen_bench vorlen-wallet)
# The logo's own drawing: tools/make_logo writes data/app/logo.png.
target_link_libraries(make_logo PRIVATE PkgConfig::STB)
