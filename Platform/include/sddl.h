// Security descriptors from their text form (SDDL).
#pragma once

#include "wintypes.h"

#define SDDL_REVISION_1 1u
#define SDDL_REVISION SDDL_REVISION_1

typedef PVOID PSECURITY_DESCRIPTOR;

/// Converts SDDL text into a security descriptor that CreateNamedPipeA
/// applies to its peers; free it with LocalFree. Understood: an optional
/// owner "O:" and group "G:" (ignored), a DACL "D:" with optional flags and
/// access-allowed (A) and access-denied (D) entries whose rights are GA, GR,
/// GW, GX (or FA, FR, FW, FX) and whose trustee is WD, AU, BU, AN, BG, BA or
/// SY (Platform/README.md says which accounts each one stands for); entry
/// flags are accepted and have no effect. FALSE with ERROR_INVALID_PARAMETER
/// for another revision or text that is not understood.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
