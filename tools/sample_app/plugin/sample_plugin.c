/* brisvane-sample-plugin: the library the sample app loads from its app root, as a real
   application loads its own DLLs, so that an update meets a library in use. */

/* The plugin's name and revision. Nothing calls it; it gives the library an export (the
   linkers export every global function of a library that marks none). */
const char* brisvane_sample_plugin_name(void);
const char* brisvane_sample_plugin_name(void) { return "brisvane-sample-plugin 1"; }
