// Survival of a window destroyed under the program's feet on X11.
#pragma once

namespace brindlock::shell {

// Installs the process's Xlib error handler: an error about a window or
// drawable that no longer exists calls `gone` (which asks the window loop
// to end the normal way); any other error is logged and survived. Xlib's
// default handler would end the process with status 1 on the spot, before
// the vault is locked or the clipboard wiped. Call on the window task before
// the window opens.
void CloseOnX11WindowErrors(void (*gone)());

}  // namespace brindlock::shell
