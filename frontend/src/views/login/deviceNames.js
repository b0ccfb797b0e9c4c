export const nameAdjectives = [
  '沉稳的', '灵巧的', '敏捷的', '安静的', '清爽的', '快乐的',
  '热心的', '可靠的', '机智的', '勇敢的', '温柔的', '专注的',
];
export const nameNouns = [
  '云雀', '海风', '星河', '极光', '山岚', '白鹭',
  '行者', '松果', '小熊', '月光', '麦田', '流萤',
];

export function randomDeviceName() {
  const adjective = nameAdjectives[Math.floor(Math.random() * 12)];
  const noun = nameNouns[Math.floor(Math.random() * 12)];
  return adjective + noun;
}
