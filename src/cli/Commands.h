// The commands of kelvane-cli. Each returns the process exit code.
#pragma once

int RunServe(int argc, char** argv);
int RunUpdate(int argc, char** argv);
int RunDownload(int argc, char** argv);
int RunCheckMac(int argc, char** argv);
int RunLoader(int argc, char** argv);
int RunDoctor(int argc, char** argv);
int RunRecords(int argc, char** argv);
