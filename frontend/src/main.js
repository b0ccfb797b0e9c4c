import { createApp } from 'vue';
import { createPinia } from 'pinia';
import Toast, { POSITION } from 'vue-toastification';
import 'vue-toastification/dist/index.css';
import '@fontsource/noto-sans-sc/400.css';
import './styles/main.css';
import App from './App.vue';
import { createAppRouter } from './router/index.js';
import { installHostAPI } from './host/hostApi.js';

const toastOptions = {
  position: POSITION.TOP_RIGHT,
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
