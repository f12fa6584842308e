// SPDX-License-Identifier: MIT
// Firmware volume lists.
#include "core/fv.h"

VOID InitializeFvLists(CORE_PRIVATE_DATA* priv, const EFI_SEC_PEI_HAND_OFF* secCoreData) {
  auto* bfv = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(secCoreData->BootFirmwareVolumeBase);
  priv->FvCount = 1;
  priv->Fv[0].FvHeader = bfv;
  priv->VolumeCount = 1;
  priv->Volumes[0] = bfv;
}
