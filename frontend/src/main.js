import { createApp } from 'vue';
import { createPinia } from 'pinia';
import Toast, { POSITION } from 'vue-toastification';
import 'vue-toastification/dist/index.css';
import '@fontsource/noto-sans-sc/400.css';
import './styles/main.css';
import App from './App.vue';
import { createAppRouter } from './router/index.js';
import { installHostAPI } from './host/hostApi.js';
import { transportKind } from './host/index.js';

// In a browser tab the top right holds the greeting and the page's first controls (测速, say).
// There the toasts sit at the bottom left of the page column, beside the menu: the pages keep
// their labels and texts on the left and their buttons, switches and links on the right or in
// the middle, so a toast there covers text, not a control.
const browser = transportKind() === 'browser';
const toastOptions = {
  position: browser ? POSITION.BOTTOM_LEFT : POSITION.TOP_RIGHT,
  containerClassName: browser ? 'zul-toasts-beside-menu' : [],
  timeout: 3000,
  closeOnClick: true,
  pauseOnFocusLoss: true,
  pauseOnHover: true,
  draggable: true,
  draggablePercent: 0.6,
  showCloseButtonOnHover: false,
  hideProgressBar: true,
  icon: true,
};

installHostAPI();
const app = createApp(App);
const pinia = createPinia();
app.use(Toast, toastOptions);
app.use(createAppRouter());
app.use(pinia);
app.mount('#app');
