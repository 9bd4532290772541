console.log("0123456789abcdefghijklmnopqrstuvwxyz");
