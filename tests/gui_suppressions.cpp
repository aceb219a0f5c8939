// LeakSanitizer's suppressions for test programs that draw text: the font and type-system
// caches of the system libraries live until exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libglib\nleak:libgobject\nleak:libharfbuzz\nleak:librsvg\n";
}
