// Every view of the interface: one line a view. A new view is a module in
// this folder that calls registerView, imported here.
import './vaults.js';
import './files.js';
import './search.js';
import './tags.js';
import './calendar.js';
import './attachments.js';
import './editor.js';
import './links.js';
import './outline.js';
import './tasks.js';
import './properties.js';
import './spelling.js';
import './vault-settings.js';
import './preferences.js';
import './diagnostics.js';
import './sync-endpoint.js';
import './reminders.js';
import './keyboard.js';
import './events.js';
import './clipper.js';
import './sync-devices.js';
import './assistants.js';
import './windows.js';
