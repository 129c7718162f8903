// Every view of the interface: one line a view. A new view is a module in
// this folder that calls registerView, imported here.
import './vaults.js';
import './files.js';
import './editor.js';
import './clipper.js';
