import daisyui from 'daisyui';
import themes from 'daisyui/src/theming/themes.js';

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{vue,js}'],
  theme: {
    extend: {
      fontFamily: {
        sans: ['"Noto Sans SC"', 'ui-sans-serif', 'system-ui', 'sans-serif'],
      },
    },
  },
  plugins: [daisyui],
  daisyui: {
    // Without data-theme on the root element the page follows the system's colour preference.
    // The dark theme's primary is lifted a little so that primary text on the dark bases (the
    // menu's current entry, links) keeps 4.5:1.
    themes: ['light', { dark: { ...themes.dark, primary: 'oklch(72% 0.16 275.75)' } }],
    darkTheme: 'dark',
    logs: false,
  },
};
