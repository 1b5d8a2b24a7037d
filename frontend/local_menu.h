#pragma once
// The Alt-M menu: view the activity log, local logon, a command prompt,
// terminate.

void SetUpLocalMenu();
void RunLocalMenu();
void ViewActivityLog();
void OpenDosPrompt();
