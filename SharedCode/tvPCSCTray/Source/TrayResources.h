// The tray program's resources: string tables in German and English, the
// icons, the token picture, the accelerator table and the two dialog
// templates of the tray program. The unit also carries the program's version
// resource.
#pragma once

/// Registers every resource of the tray program with the program's module.
void addTrayResources();
