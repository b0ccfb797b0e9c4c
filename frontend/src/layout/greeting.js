export function greetingFor(hour) {
  if (hour <= 4) return '，夜深了，早点休息';
  if (hour <= 8) return '，早上好';
  if (hour <= 11) return '，上午好';
  if (hour <= 17) return '，下午好';
  return '，晚上好';
}
