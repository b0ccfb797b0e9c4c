// The side menu's part of self-update: the update-state read and the check 2 s later when the
// menu is shown, and the dialog's download and installation. The native side does the work; the
// offer itself reaches the page only through the store's latestClientVersion. When the last
// update's installer failed, the client that runs next says so in its update status, and the
// page shows that text until an update is installed; a page that outlived the client asks again
// once the client answers.

import { computed, onMounted, onUnmounted, ref, watch } from 'vue';
import { getErrorMessage } from '../utils/errorMessage.js';
import { markInstallStarted } from './clientPresence.js';
import { onBridgeState } from '../host/index.js';

export const UPDATE_CHECK_DELAY_MS = 2000;
const PROGRESS_EVENT = 'update-download-progress';

export function useUpdateOffer({ store, toast }) {
  const showUpdateDialog = ref(false);
  const downloading = ref(false);
  const downloadProgress = ref(0);
  const downloaded = ref(false);
  const installing = ref(false);
  // "更新安装失败：…" with the installer's own line, or ''.
  const installFailure = ref('');
  // Installed by the system's package manager, which updates it: no download here.
  const systemPackage = ref(false);

  const hasUpdate = computed(() => store.getLatestClientVersion !== null && store.getLatestClientVersion !== undefined);
  const latestVersionText = computed(() => store.getLatestClientVersion?.version ?? '');

  // The native side forgets a downloaded package when the offer changes or goes away, so the
  // page must not offer to install it any more.
  const offerKey = computed(() => {
    const offer = store.getLatestClientVersion;
    return offer ? `${offer.version}\n${offer.downloadUrl}` : null;
  });
  watch(offerKey, () => {
    downloaded.value = false;
  });

  async function downloadUpdate() {
    downloading.value = true;
    downloadProgress.value = 0;
    window.hostAPI.removeAllListeners(PROGRESS_EVENT);
    window.hostAPI.onUpdateDownloadProgress((percent) => {
      downloadProgress.value = percent;
    });
    try {
      const reply = await window.hostAPI.downloadUpdate();
      if (reply?.success) {
        downloaded.value = true;
        toast.success('更新下载完成');
      } else {
        toast.error(`下载更新失败：${getErrorMessage(reply?.error, '更新下载')}`);
      }
    } catch (err) {
      toast.error(`下载更新失败：${getErrorMessage(err, '更新下载')}`);
    } finally {
      downloading.value = false;
    }
  }

  async function installUpdate() {
    installing.value = true;
    try {
      const reply = await window.hostAPI.installUpdate();
      if (reply?.success) {
        markInstallStarted();
        return;
      }
      installing.value = false;
      toast.error(`安装更新失败：${getErrorMessage(reply?.error, '更新安装')}`);
    } catch (err) {
      installing.value = false;
      toast.error(`安装更新失败：${getErrorMessage(err, '更新安装')}`);
    }
  }

  async function readStatus() {
    try {
      const status = await window.hostAPI.getUpdateStatus();
      installFailure.value = typeof status?.installFailure === 'string' ? status.installFailure : '';
      systemPackage.value = status?.systemPackage === true;
    } catch (err) {
      console.error('获取更新状态失败:', err);
    }
  }

  // Back after the installer ran: the client now running (the old or the new one) has its word.
  const stopBridgeWatch = onBridgeState((next, before) => {
    if (next === 'open' && before === 'gone') {
      installing.value = false;
      downloaded.value = false;
      // A new client knows no offer yet: ask, so that a failed update stays offered.
      readStatus().then(() => window.hostAPI.checkForUpdates().catch((err) => console.error('自动检查更新失败:', err)));
    }
  });

  onMounted(async () => {
    await readStatus();
    setTimeout(async () => {
      try {
        await window.hostAPI.checkForUpdates();
      } catch (err) {
        console.error('自动检查更新失败:', err);
      }
    }, UPDATE_CHECK_DELAY_MS);
  });

  onUnmounted(() => {
    window.hostAPI.removeAllListeners(PROGRESS_EVENT);
    stopBridgeWatch?.();
  });

  return {
    showUpdateDialog,
    downloading,
    downloadProgress,
    downloaded,
    installing,
    installFailure,
    systemPackage,
    hasUpdate,
    latestVersionText,
    downloadUpdate,
    installUpdate,
  };
}
